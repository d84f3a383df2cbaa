// Container handles that died with their application (closed or deleted
// while the container was open). Clients close in either order: closing
// such a handle afterwards is not an error and sends nothing. Handle values
// are never reused, so a remembered value cannot name a live object. Runs
// under the process lock, like the object tree.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>

#include "skf_types.h"

class gm_closed_handles {
 public:
  // How many are kept; the oldest is forgotten first.
  static constexpr size_t k_capacity = 4096;

  void remember(HANDLE h);
  // True (and forgotten) when `h` was remembered.
  bool take(HANDLE h);
  size_t size() const { return order_.size(); }

 private:
  std::deque<HANDLE> order_;
  std::unordered_set<HANDLE> set_;
};

// The process-wide record of container handles closed with their application.
gm_closed_handles& closed_container_handles();
