// options_file.cpp - the options file through the host's reader, and the
// verdict prefix its FIELD makes.
#include "options_file.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "mtahost.h"
#include "quiet_log.h"
#include "settings.h"

namespace hostkit {
namespace {

// The row of `key` in the settings table; the table's size when it has none.
constexpr std::size_t row_of(std::string_view key)
{
    std::size_t row = 0;
    while (row < mtacli::kSettings.size() && mtacli::kSettings[row].key != key)
        row++;
    return row;
}

constexpr std::size_t kFieldRow = row_of("FIELD");
static_assert(kFieldRow < mtacli::kSettings.size(), "the settings table has a FIELD");
constexpr const mtacli::SettingSpec *kField = &mtacli::kSettings[kFieldRow];

std::string prefix_of_field(option **list)
{
    vstring key{};
    initstrings(&key, std::string(kField->key).c_str());
    vstring field{};
    if (!get_option_string(list, &key, &field))
        initstrings(&field, std::string(kField->text_default).c_str());
    mtacli::make_field_prefix(field);
    return std::string(field.body, static_cast<std::size_t>(field.length));
}

} // namespace

OptionsFile read_options_file(const std::string &path, OptionsRead how)
{
    OptionsFile file;
    file.path = path;
    if (path.size() > VSTRING_MAX) {
        file.open_error = "the path is longer than " + std::to_string(VSTRING_MAX) + " characters";
        return file;
    }
    vstring name{};
    initstrings(&name, path.c_str());
    // Made before the file is opened, so nothing between open and close
    // can throw.
    auto list = std::make_unique<mtahost::OptionList>();
    os_file *handle = nullptr;
    int32_t error_class = 0;
    int32_t error_code = 0;
    std::optional<QuietLog> quiet;
    if (how == OptionsRead::quietly)
        quiet.emplace(&file.reader_complaints);
    if (os_open_file(&handle, &name, readconfig, 0, &error_class, &error_code) <= 0) {
        file.open_error = error_code != 0 ? std::strerror(error_code) : "cannot be opened";
        return file;
    }
    int32_t settings = read_options(handle, list->head(), mtacli::kOptionsIgnoreCase);
    os_close_file(handle);
    if (settings < 0) {
        file.open_error = "cannot be read";
        return file;
    }
    file.list = std::move(list);
    file.field_prefix = prefix_of_field(file.list->head()); // a string look-up logs nothing
    return file;
}

} // namespace hostkit
