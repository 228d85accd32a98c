/* Compiled as strict C99 with warnings as errors, and linked against the
 * plug-in: the public header must serve a host written in C, and every
 * call it declares must resolve. */
#define _POSIX_C_SOURCE 200809L /* mkstemp and fdopen beside C99 */

#include "bmi_spamassassin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    BmiOptin optin = {0};
    BmiSystem *system = NULL;
    BmiMessage *message = NULL;
    const BmiVerdict *verdict = NULL;
    char *text = NULL;
    int failures = 0;

    /* The codes a host compares against keep their numbers. */
    if (BMI_E_HOST_NOT_FOUND != 2u || BMI_E_RESOLVER != 11u || BMI_E_NO_MEMORY != 12u || BMI_E_OPTIONS_FILE != 13u ||
        BMI_E_BAD_ARGUMENT != 22u || BMI_E_EXCHANGE != 4294967295u)
        failures++;
    if (sizeof(BmiError) != 4 || sizeof(BmiBool) != 4 || sizeof optin.dummy != 4)
        failures++;
    if (bmiErrorIsFatal(BMI_OK) != BMI_FALSE || bmiErrorIsFatal(BMI_E_BAD_ARGUMENT) != BMI_TRUE)
        failures++;
    if (bmiErrorGetLocation(1) != BMI_ERR_LOC_UNKNOWN || bmiErrorGetType(1) != BMI_ERR_TYPE_UNKNOWN)
        failures++;
    if (bmiFreeSystem(system) != BMI_OK || bmiFreeMessage(message) != BMI_OK || bmiFreeStr(text) != BMI_OK)
        failures++;
    if (bmiInitMessage(NULL, &message) != BMI_E_BAD_ARGUMENT ||
        bmiAccessFirstVerdict(NULL, &verdict) != BMI_E_BAD_ARGUMENT)
        failures++;
    if (bmiOptinSet(&optin, "x") != BMI_OK || bmiCreateVerdictFromStr("x", NULL) != BMI_E_NOT_SUPPORTED)
        failures++;
    /* Teaching spamd: the classes keep their numbers, and the arguments
     * are refused before anything is sent. */
    {
        BmiBool changed = BMI_FALSE;
        if (BMI_TELL_SPAM != 1 || BMI_TELL_HAM != 2 || BMI_TELL_FORGET != 3 || sizeof(BmiTellClass) != 4)
            failures++;
        if (bmiTellMessage(NULL, BMI_TELL_SPAM, "alice", &changed) != BMI_E_BAD_ARGUMENT || changed != BMI_FALSE)
            failures++;
    }
    /* Users: every argument is checked before anything is read or
     * written, and a NULL verdict has no user. */
    {
        char user[258] = "untouched";
        if (bmiMapRecipientUser(NULL, "alice@example.org", user, sizeof user) != BMI_E_BAD_ARGUMENT || user[0] != 'u')
            failures++;
        if (bmiSetMessageUser(NULL, "alice") != BMI_E_BAD_ARGUMENT || bmiVerdictAccessUser(NULL) != NULL)
            failures++;
    }
    /* The counters: refused without a system or with a size too small,
     * and copied for a pool of one that has counted nothing yet. */
    {
        static BmiCounters counters;
        char path[] = "/tmp/c_header_counters_XXXXXX";
        const int written = mkstemp(path);
        FILE *file = written >= 0 ? fdopen(written, "w") : NULL;
        BmiSystem *counted = NULL;
        counters.size = sizeof counters;
        if (bmiCopyCounters(NULL, &counters) != BMI_E_BAD_ARGUMENT || counters.version != 0)
            failures++;
        if (file == NULL)
            failures++;
        else {
            fputs("HOST=127.0.0.1\nPORT=7830\n", file);
            fclose(file);
            if (bmiInitSystem(NULL, path, &counted) != BMI_OK)
                failures++;
            counters.size = sizeof counters - 1;
            if (bmiCopyCounters(counted, &counters) != BMI_E_BAD_ARGUMENT || counters.version != 0)
                failures++;
            counters.size = sizeof counters;
            if (bmiCopyCounters(counted, &counters) != BMI_OK || counters.version != BMI_COUNTERS_VERSION ||
                counters.daemon_count != 1 || strcmp(counters.daemons[0].shown, "127.0.0.1:7830") != 0 ||
                counters.daemons[0].messages_clean != 0 || counters.daemons[1].shown[0] != '\0')
                failures++;
            bmiFreeSystem(counted);
            remove(path);
        }
    }
    /* Take the address of every call so that each must link. */
    {
        void (*calls[])(void) = {
            (void (*)(void))bmiCreateStrFromError,
            (void (*)(void))bmiInitSystem,
            (void (*)(void))bmiProcessConnection,
            (void (*)(void))bmiProcessFROM,
            (void (*)(void))bmiAccumulateTO,
            (void (*)(void))bmiEndTO,
            (void (*)(void))bmiAccumulateHeaders,
            (void (*)(void))bmiEndHeaders,
            (void (*)(void))bmiAccumulateBody,
            (void (*)(void))bmiEndBody,
            (void (*)(void))bmiEndMessage,
            (void (*)(void))bmiTellMessage,
            (void (*)(void))bmiMapRecipientUser,
            (void (*)(void))bmiSetMessageUser,
            (void (*)(void))bmiVerdictAccessUser,
            (void (*)(void))bmiCopyCounters,
            (void (*)(void))bmiAccessNextVerdict,
            (void (*)(void))bmiVerdictAccessDestination,
            (void (*)(void))bmiVerdictDestinationIsDefault,
            (void (*)(void))bmiVerdictError,
            (void (*)(void))bmiVerdictAccessFirstRecipient,
            (void (*)(void))bmiVerdictAccessNextRecipient,
            (void (*)(void))bmiRecipientAccessAddress,
            (void (*)(void))bmiCreateStrFromVerdict,
            (void (*)(void))bmiFreeVerdict,
            (void (*)(void))bmiOptinMset,
            (void (*)(void))bmiOptinInit,
            (void (*)(void))bmiOptinFree,
            (void (*)(void))bmiOptinClear,
            (void (*)(void))read_status,
        };
        size_t i;
        for (i = 0; i < sizeof calls / sizeof calls[0]; i++)
            if (calls[i] == NULL)
                failures++;
    }
    if (failures != 0)
        fprintf(stderr, "%d checks of the C interface failed\n", failures);
    return failures == 0 ? 0 : 1;
}
