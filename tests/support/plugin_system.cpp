/*
 * Builds system and message contexts for tests and hands them back in owning handles. make_system
 * joins its lines and passes them to make_system_from_text, which runs bmiInitSystem on a
 * temporary file; make_message then works on the system that results.
 */
#include "plugin_system.h"

#include "test_support.h"

namespace testing_support {

SystemHandle make_system(const std::vector<std::string> &option_lines, BmiError *result)
{
    std::string content;
    for (const std::string &line : option_lines)
        content += line + "\n";
    return make_system_from_text(content, result);
}

SystemHandle make_system_from_text(std::string_view options_text, BmiError *result)
{
    const TempDir directory; // bmiInitSystem reads the file once, so it may go with the call
    const std::string file = directory.write("options.cfg", options_text);
    BmiSystem *system = nullptr;
    const BmiError code = bmiInitSystem("test", file.c_str(), &system);
    if (result != nullptr)
        *result = code;
    // On failure the handle is null, whatever bmiInitSystem left in the pointer.
    return SystemHandle(code == 0 ? system : nullptr);
}

MessageHandle make_message(BmiSystem *system)
{
    BmiMessage *message = nullptr;
    if (bmiInitMessage(system, &message) != 0)
        return MessageHandle();
    return MessageHandle(message);
}

std::vector<std::string> loopback_daemon_options(uint16_t port, const std::vector<std::string> &extra)
{
    std::vector<std::string> lines{"HOST=127.0.0.1", "PORT=" + std::to_string(port)};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return lines;
}

std::string error_text(BmiMessage *message)
{
    char *text = nullptr;
    if (bmiCreateStrFromError(message, 0, &text) != 0 || text == nullptr)
        return {};
    // Copied before bmiFreeStr, since the text belongs to the plug-in's allocation and is gone
    // afterwards.
    std::string copy(text);
    bmiFreeStr(text);
    return copy;
}

} // namespace testing_support
