// recipient_mapping.h - bmicheck --check on USER_BY_RECIPIENT: which form
// maps recipients to spamd users and, with map, what the map file holds
// and every mistake in it, read by the same rules as the plug-in's
// (user_map_format.h).  The plug-in stops at the first mistake; this
// names them all.
#pragma once

#include <string>
#include <vector>

#include "options_file.h"
#include "recipient_user_form.h"

namespace bmicheck {

struct MapMistake {
    int line = 0; // of the map file
    std::string text;
};

struct RecipientMapping {
    std::string form_text; // USER_BY_RECIPIENT as written
    mtacli::RecipientUserForm form = mtacli::RecipientUserForm::none;
    std::string map_file;       // USER_MAP_FILE, with map
    bool map_read = false;      // the file could be read
    std::string map_unreadable; // why not, as a phrase ("cannot be opened: ...")
    int entries = 0;
    std::vector<MapMistake> mistakes; // by line
};

RecipientMapping review_recipient_mapping(const hostkit::OptionsFile &file);

// "Recipient users: ..." and a line per mistake, for --check's review.
std::string format_recipient_mapping(const RecipientMapping &mapping);

} // namespace bmicheck
