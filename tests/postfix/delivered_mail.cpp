// delivered_mail.cpp - header fields of a delivered message.
#include "delivered_mail.h"

#include <sstream>

#include "header_text.h"

namespace postfix_testing {

// Joins each folded field into one string before field_values compares names, so a colon on a
// continuation line is never taken for the end of a name.
std::vector<std::string> header_fields(const std::string &text)
{
    std::vector<std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        // The continuation keeps its leading blank: "A: b" then "\tc" gives "A: b\n\tc". With no
        // field yet, back() would be undefined, so the line starts one.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += "\n" + line;
        else
            fields.push_back(line);
    }
    return fields;
}

std::vector<std::string> field_values(const std::string &text, const std::string &name)
{
    std::vector<std::string> values;
    for (const std::string &field : header_fields(text)) {
        const std::size_t colon = field.find(':');
        if (colon != std::string::npos && bmimilter::same_header_name(field.substr(0, colon), name))
            values.push_back(field.substr(colon + 1));
    }
    return values;
}

} // namespace postfix_testing
