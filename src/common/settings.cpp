// SPDX-License-Identifier: BSD-2-Clause
#include "common/settings.h"

#include <unistd.h>

SettingsRecord Settings;

int32_t Settings_MaxOpenLimit() {
    // An unknown limit (-1) or one above the ceiling plus the reserve gives MAXOPEN_CEILING; a
    // limit of 1024 gives 1019.
    long n = sysconf(_SC_OPEN_MAX);
    if (n < 0 || n > MAXOPEN_CEILING + MAXOPEN_RESERVED) return MAXOPEN_CEILING;
    return static_cast<int32_t>(n - MAXOPEN_RESERVED);
}

const char* Settings_RecvModeWord(int32_t recvmode) {
    // A value outside the enum prints as "split".
    if (recvmode < RECVMODE_TRUNCATE || recvmode > RECVMODE_FORENSICRAW) return "split";
    return SETTINGS_RECVMODE_WORDS[recvmode];
}

// Any value other than SPLIT_DAY prints as "hour".
const char* Settings_SplitWord(int32_t split) { return SETTINGS_SPLIT_WORDS[split == SPLIT_DAY ? SPLIT_DAY : SPLIT_HOUR]; }
