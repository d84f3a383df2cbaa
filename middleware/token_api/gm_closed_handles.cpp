/*
 * Keeps a bounded first-in, first-out record of handles: set_ answers membership and order_ keeps
 * insertion order, so the oldest entry is evicted past k_capacity and take removes from both.
 */
#include "token_api/gm_closed_handles.h"

#include <algorithm>

void gm_closed_handles::remember(HANDLE h) {
  // Null and already-remembered handles are ignored, so order_ holds no duplicates.
  if (!h || !set_.insert(h).second) return;
  order_.push_back(h);
  while (order_.size() > k_capacity) {
    set_.erase(order_.front());
    order_.pop_front();
  }
}

bool gm_closed_handles::take(HANDLE h) {
  if (!h || set_.erase(h) == 0) return false;
  order_.erase(std::find(order_.begin(), order_.end(), h));
  return true;
}

gm_closed_handles& closed_container_handles() {
  static gm_closed_handles s;
  return s;
}
