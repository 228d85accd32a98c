// arrival_notes.cpp - the arrival of a message, from the milter steps and
// the MTA's macros (the contract is in arrival_notes.h).
#include "arrival_notes.h"

#include <libmilter/mfapi.h>
#include <unistd.h>

#include "header_text.h"

namespace bmimilter {
namespace {

// Builds up an Arrival step by step and turns it into trace lines. connected() and greeted() fill
// the client's part, mail_from() starts the message's part over, recipient() adds to it, and
// trace_lines() reads the result without changing it. The steps must come in that order, as they
// share arrival_ and an earlier one clears what a later one fills.
constexpr MacroRequest kArrivalMacros[] = {
    {SMFIM_CONNECT, "j {daemon_name} _ {client_addr} {client_name}"},
    {SMFIM_HELO, "{tls_version}"},
    {SMFIM_ENVFROM, "i {auth_type} {auth_authen}"},
    {SMFIM_DATA, "i"},
};

// An unsent macro and an empty one both become the empty string, so the fallbacks need only test
// empty().
std::string value_of(const MacroLookup &macro, const char *name)
{
    const char *value = macro(name);
    return value != nullptr ? value : "";
}

// The receiving host for an MTA that names none: the milter runs beside
// it.  Asked once: the name does not change while bmimilter serves.
std::string read_host_name()
{
    char name[256] = "";
    // The last byte is left out of the size and stays zero, so a name cut off by gethostname still
    // ends.
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

const std::string &this_host()
{
    static const std::string name = read_host_name();
    return name;
}

} // namespace

std::span<const MacroRequest> arrival_macros() { return kArrivalMacros; }

void ArrivalNotes::connected(const MacroLookup &macro, std::string_view socket_address)
{
    arrival_.host = value_of(macro, "j");
    if (arrival_.host.empty())
        arrival_.host = value_of(macro, "{daemon_name}");
    if (arrival_.host.empty())
        arrival_.host = this_host();
    arrival_.client_name = value_of(macro, "{client_name}");
    arrival_.client_address = std::string(without_ipv6_tag(value_of(macro, "{client_addr}")));
    if (arrival_.client_name.empty() || arrival_.client_address.empty())
        if (const std::optional<ClientIdentity> client = client_from_macro(value_of(macro, "_"))) {
            if (arrival_.client_name.empty())
                arrival_.client_name = client->name;
            if (arrival_.client_address.empty())
                arrival_.client_address = client->address;
        }
    if (arrival_.client_address.empty())
        arrival_.client_address = std::string(socket_address);
    // A client that sends no HELO must not show the one from an earlier connection.
    arrival_.helo.clear();
    arrival_.encrypted = false;
}

void ArrivalNotes::greeted(std::string_view helo, const MacroLookup &macro)
{
    arrival_.helo = std::string(helo);
    arrival_.encrypted = !value_of(macro, "{tls_version}").empty();
}

void ArrivalNotes::mail_from(std::string_view sender, const MacroLookup &macro, std::time_t now)
{
    sender_ = std::string(without_angle_brackets(sender));
    arrival_.queue_id = value_of(macro, "i");
    arrival_.authenticated = !value_of(macro, "{auth_type}").empty();
    arrival_.recipients.clear();
    arrival_.arrival_time = local_time(now);
}

void ArrivalNotes::recipient(std::string_view address)
{
    arrival_.recipients.emplace_back(without_angle_brackets(address));
}

std::string ArrivalNotes::trace_lines(const MacroLookup &macro) const
{
    // The copy takes this step's queue id; the one from MAIL stays when the macro is empty here.
    Arrival arrival = arrival_;
    if (std::string queue_id = value_of(macro, "i"); !queue_id.empty())
        arrival.queue_id = std::move(queue_id);
    return return_path_line(sender_) + received_line(arrival);
}

} // namespace bmimilter
