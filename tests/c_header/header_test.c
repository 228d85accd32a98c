/* Compiled as strict C99 with warnings as errors, and linked against the
 * plug-in: the public header must serve a host written in C, and every
 * call it declares must resolve. */
#include "bmi_spamassassin.h"

#include <stdio.h>

int main(void)
{
    BmiOptin optin = {0};
    BmiSystem *system = NULL;
    BmiMessage *message = NULL;
    const BmiVerdict *verdict = NULL;
    char *text = NULL;
    int failures = 0;

    if (sizeof(BmiError) != 4 || sizeof(BmiBool) != 4 || sizeof optin.dummy != 4)
        failures++;
    if (bmiErrorIsFatal(0) != BMI_FALSE || bmiErrorIsFatal(22) != BMI_TRUE)
        failures++;
    if (bmiErrorGetLocation(1) != BMI_ERR_LOC_UNKNOWN || bmiErrorGetType(1) != BMI_ERR_TYPE_UNKNOWN)
        failures++;
    if (bmiFreeSystem(system) != 0 || bmiFreeMessage(message) != 0 || bmiFreeStr(text) != 0)
        failures++;
    if (bmiInitMessage(NULL, &message) != 22 || bmiAccessFirstVerdict(NULL, &verdict) != 22)
        failures++;
    if (bmiOptinSet(&optin, "x") != 0 || bmiCreateVerdictFromStr("x", NULL) != 1)
        failures++;
    /* Take the address of every call so that each must link. */
    {
        void (*calls[])(void) = {
            (void (*)(void))bmiCreateStrFromError, (void (*)(void))bmiInitSystem,
            (void (*)(void))bmiProcessConnection, (void (*)(void))bmiProcessFROM,
            (void (*)(void))bmiAccumulateTO, (void (*)(void))bmiEndTO,
            (void (*)(void))bmiAccumulateHeaders, (void (*)(void))bmiEndHeaders,
            (void (*)(void))bmiAccumulateBody, (void (*)(void))bmiEndBody,
            (void (*)(void))bmiEndMessage, (void (*)(void))bmiAccessNextVerdict,
            (void (*)(void))bmiVerdictAccessDestination, (void (*)(void))bmiVerdictDestinationIsDefault,
            (void (*)(void))bmiVerdictError, (void (*)(void))bmiVerdictAccessFirstRecipient,
            (void (*)(void))bmiVerdictAccessNextRecipient, (void (*)(void))bmiRecipientAccessAddress,
            (void (*)(void))bmiCreateStrFromVerdict, (void (*)(void))bmiFreeVerdict,
            (void (*)(void))bmiOptinMset, (void (*)(void))bmiOptinInit,
            (void (*)(void))bmiOptinFree, (void (*)(void))bmiOptinClear,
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
