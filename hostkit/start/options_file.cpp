// options_file.cpp - the options file through the host's reader, its keys
// by their rows of the settings table, and the verdict prefix its FIELD
// makes.
#include "options_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "mtahost.h"
#include "options_source.h"
#include "quiet_log.h"

namespace hostkit {
namespace {

// `text` as a vstring of exactly its bytes (at most VSTRING_MAX).
void set_length_text(vstring &out, std::string_view text)
{
    out.length = static_cast<int32_t>(std::min<std::size_t>(text.size(), VSTRING_MAX));
    std::memcpy(out.body, text.data(), static_cast<std::size_t>(out.length));
    out.body[out.length] = '\0';
}

vstring key_of(const mtacli::SettingSpec &row)
{
    vstring key{};
    set_length_text(key, row.key);
    return key;
}

// The text of `row` into `value`, its default when the file has none.
void read_text(option **list, const mtacli::SettingSpec &row, vstring &value)
{
    vstring key = key_of(row);
    if (list == nullptr || !get_option_string(list, &key, &value))
        set_length_text(value, row.text_default);
}

std::string text_of(const vstring &value) { return std::string(value.body, static_cast<std::size_t>(value.length)); }

} // namespace

bool OptionsFile::is_set(mtacli::SettingKey key) const
{
    vstring name = key_of(*key.row);
    vstring value{};
    return list && get_option_string(list->head(), &name, &value);
}

std::string OptionsFile::text(mtacli::SettingKey key) const
{
    vstring value{};
    read_text(list ? list->head() : nullptr, *key.row, value);
    return text_of(value);
}

std::optional<std::int32_t> OptionsFile::number_if_set(mtacli::SettingKey key) const
{
    vstring name = key_of(*key.row);
    std::int32_t value = 0;
    if (!list || !get_option_int(list->head(), &name, &value))
        return std::nullopt;
    return value;
}

std::int32_t OptionsFile::default_number(mtacli::SettingKey key) const
{
    if (key.row->int_default == mtacli::kDefaultFromTimeout)
        return number("TIMEOUT");
    return key.row->int_default;
}

std::int32_t OptionsFile::number(mtacli::SettingKey key) const
{
    return number_if_set(key).value_or(default_number(key));
}

std::int32_t OptionsFile::in_effect(mtacli::SettingKey key) const
{
    return mtacli::value_in_effect(*key.row, number(key));
}

OptionsFile read_options_file(const std::string &path, OptionsRead how)
{
    OptionsFile file;
    file.path = path;
    // Made before the file is opened, so nothing between open and close
    // can throw.
    auto list = std::make_unique<mtahost::OptionList>();
    std::optional<QuietLog> quiet;
    if (how == OptionsRead::quietly)
        quiet.emplace(&file.reader_complaints);
    const mtacli::OptionsSourceResult read = mtacli::read_options_source(path.c_str(), list->head());
    switch (read.outcome) {
    case mtacli::OptionsSource::read:
        break;
    case mtacli::OptionsSource::name_too_long:
        file.open_error = "the path is longer than " + std::to_string(VSTRING_MAX) + " characters";
        return file;
    case mtacli::OptionsSource::cannot_open:
        file.open_error = read.error_code != 0 ? std::strerror(read.error_code) : "cannot be opened";
        return file;
    case mtacli::OptionsSource::cannot_read:
        file.open_error = "cannot be read";
        return file;
    }
    file.list = std::move(list);
    vstring field{};
    read_text(file.list->head(), mtacli::setting("FIELD"), field); // a string look-up logs nothing
    mtacli::make_field_prefix(field);
    file.field_prefix = text_of(field);
    return file;
}

} // namespace hostkit
