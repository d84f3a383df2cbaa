// The fingerprint prompt plug-in's one export.
//
// type 0 opens the prompt window on the calling thread and blocks until it
// closes (value: countdown seconds, 0 meaning 5; retries: attempts left shown);
// types 1 and 2 report success and failure from another thread (with keep set
// and value > 0 the result picture stays for value seconds); type 3 closes.
// Results: 0 success reported, 1 failure reported (or no window for types 1
// and 2), 2 closed, 3 timed out, 4 unknown type, 5 busy (another window open,
// or the state is held by another caller, or no window for type 3).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int ShowVerifyFinger(int type, int value, int retries, int keep);

#ifdef __cplusplus
}
#endif
