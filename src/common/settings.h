// SPDX-License-Identifier: BSD-2-Clause
// The process-wide settings, their defaults and their bounds. The command
// line fills them once at start-up; every module reads them afterwards.
#pragma once

#include <cstdint>

enum RecvMode : int32_t {
    RECVMODE_TRUNCATE = 0,
    RECVMODE_FLAT = 1,
    RECVMODE_SPLIT = 2,
    RECVMODE_FORENSIC = 3,
    RECVMODE_FORENSICRAW = 4,
};

enum SplitMode : int32_t {
    SPLIT_HOUR = 0,
    SPLIT_DAY = 1,
};

inline constexpr const char* VERSION = "1.02";

// A megabyte of --maxfilesize.
inline constexpr int64_t SETTINGS_MEGABYTE = 1000000;

// The most descriptors --maxopen can ask for, whatever the open-file limit.
inline constexpr int32_t MAXOPEN_CEILING = 1000000;
// Descriptors --maxopen leaves of the open-file limit: the standard three,
// the socket and the daemon log. What the daemon needs beyond them for a
// moment (the metrics file, reading the root, a reopen) it gets back from the
// pool when the limit is reached.
inline constexpr int32_t MAXOPEN_RESERVED = 5;

// Each field starts at its default, which the usage text states from here.
struct SettingsRecord {
    const char* progname = "corvashenmir";  // argv[0] once main has started
    int32_t port = 514;                     // UDP port
    int32_t maxopen = 50;                   // per-source files open at once
    int32_t maxopenspersec = 200;           // file open attempts admitted per second
    int32_t bufsize = 16384;                // bytes of stream buffer per open file
    int32_t rcvbuf = 0;                     // bytes of socket receive buffer; 0: the system's
    int64_t maxfilesize = 2000 * SETTINGS_MEGABYTE;  // bytes, cap of one per-source file
    int32_t recvmode = RECVMODE_SPLIT;
    int32_t split = SPLIT_HOUR;
    int32_t oldtimestamp = 0;               // 1: "Mar  5 22:07:09" stamps
    uint16_t umask = 077;                   // file creation mask
    const char* rootdir = ".";
    const char* pidfile = nullptr;          // null: default path by port
    int32_t daemon = 0;
    int32_t verbose = 0;
    int32_t ipv4only = 0;                   // 1: an IPv4 socket, no IPv6
    int32_t tcpport = 0;                    // TCP port; 0: none
    int32_t maxconns = 256;                 // stream connections open at once
    int32_t maxperaddr = 16;                // stream connections from one address
    int32_t tlsport = 0;                    // TLS port; 0: none
    const char* tlscert = nullptr;          // server certificate chain, PEM
    const char* tlskey = nullptr;           // its private key, PEM
    const char* tlsca = nullptr;            // CAs client certificates must verify against; null: none asked
    const char* tlspeers = nullptr;         // permitted client names and fingerprints; null: any
    const char* metrics = nullptr;          // counters file for Prometheus; null: none
};

// Written only during start-up, read-only afterwards.
extern SettingsRecord Settings;

// Largest value --maxopen accepts: the current open-file limit less
// MAXOPEN_RESERVED, at most MAXOPEN_CEILING.
int32_t Settings_MaxOpenLimit();

// The words of the modes, in the order of their values: the options take
// them, the settings line prints them.
inline constexpr const char* SETTINGS_RECVMODE_WORDS[] = {"truncate", "flat", "split", "forensic", "forensicraw"};
inline constexpr const char* SETTINGS_SPLIT_WORDS[] = {"hour", "day"};
const char* Settings_RecvModeWord(int32_t recvmode);
const char* Settings_SplitWord(int32_t split);
