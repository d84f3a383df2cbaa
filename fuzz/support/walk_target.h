// One input of a walk target: the first byte picks the scenario, the
// records answer the token's side of the layer the target fuzzes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_env.h"
#include "token_walk.h"

namespace rxfuzz {

template <class Source>
void run_walk_input(walk_env& env, Source& source, const uint8_t* data, size_t size) {
  record_reader in(data, size);
  const int scenario = in.byte();
  env.reset_middleware();
  source.set_input(&in);
  source.set_mode(answer_mode::fuzz);
  run_walk(scenario);
  env.reset_middleware();
  source.set_mode(answer_mode::pass);
  source.set_input(nullptr);
}

}  // namespace rxfuzz
