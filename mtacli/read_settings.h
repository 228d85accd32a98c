// read_settings.h - the settings of an options file into the system
// record, one loop over one table.
#pragma once

#include "bmi_spamassassin.h"
#include "records.h"

namespace mtacli {

// Every setting of kSettings, in the table's order, from the record's
// option list into the record (an absent key takes its default), each
// followed by its rule.  HOST, read fourth, may fail the start: its code
// comes back, its text is stored and nothing after it is read.  So may
// USER_BY_RECIPIENT (a form it does not know) and, with map, USER_MAP_FILE
// (load_user_map, user_map.h).  Then the
// pool takes PORT and the SOCKS rules (finish_pool), and with TLS=1 the
// TLS client context is made (start_tls).  0 on success.
BmiError read_settings(BmiSystem &system, const char *config_file_name);

} // namespace mtacli
