// Shared steps of the application, container and certificate command
// functions: answers of a fixed length, answers copied whole into an in-out
// buffer, and pieces of answers that come with status 0x6A9E.
#pragma once

#include "apdu/apdu.h"
#include "apdu/app_cmd_util.h"

namespace rx {
namespace cmd {

// 0 when the last status word is 0x9000 or 0x6A9E ("more follows"), else 2.
int judge_piece();

// Exchanges `a` (null: refused) and copies its answer, which must be exactly
// `n` bytes, into `buf`: another length gives 1 with 0x8005.
int read_exact(void* h, apdu* a, unsigned char* buf, int n);

// Exchanges `a` and copies its whole answer; `*len` in-out (3 and the
// length needed when it does not fit or `buf` is null with data to copy).
int read_all(void* h, apdu_ptr a, unsigned char* buf, int* len);

// As read_all, accepting 0x6A9E like 0x9000.
int read_piece(void* h, apdu_ptr a, unsigned char* buf, int* len);

}  // namespace cmd
}  // namespace rx
