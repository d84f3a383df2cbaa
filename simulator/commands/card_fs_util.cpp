/*
 * Resolves the application and container ids at the start of command data against the
 * open-application map and the persistent file system, reads and drops per-application security
 * bits kept in volatile state, builds zero-separated name lists, and answers long data in pieces.
 * serve_pieces keeps a cursor in volatile_state (command number, instruction, target, offset).
 * Every call clears that cursor and sets it again only when data remains, so only the very next
 * command can resume.
 */
#include "commands/card_fs_util.h"

#include <algorithm>

namespace vtok {
namespace fsutil {

application_record* open_app(card_os& os, const std::vector<uint8_t>& data) {
  if (data.size() < 2) return nullptr;
  const uint16_t id = be16(data.data());
  const auto& open = os.volatiles().open_apps;
  auto it = open.find(id);
  // An id present in open_apps with a count of zero counts as closed.
  if (it == open.end() || it->second == 0) return nullptr;
  return os.persistent().fs.find(id);
}

container_record* container_at(application_record& app, const std::vector<uint8_t>& data) {
  if (data.size() < 4) return nullptr;
  return app.find_container(be16(data.data() + 2));
}

bool has(card_os& os, uint16_t app_id, uint32_t bit) {
  const auto& sec = os.volatiles().security;
  auto it = sec.find(app_id);
  return it != sec.end() && (it->second & bit) != 0;
}

void forget_security(card_os& os, uint16_t app_id) { os.volatiles().security.erase(app_id); }

bool plain_name(const uint8_t* p, size_t n, size_t max, std::string* out) {
  if (n == 0 || n > max || std::find(p, p + n, 0) != p + n) return false;
  out->assign(p, p + n);
  return true;
}

std::vector<uint8_t> name_list(const std::vector<std::string>& names) {
  std::vector<uint8_t> v;
  for (const auto& n : names) {
    v.insert(v.end(), n.begin(), n.end());
    v.push_back(0);
  }
  // Example: {"a","bc"} gives 'a',0,'b','c',0,0; no names gives an empty vector rather than a lone
  // zero byte.
  if (!v.empty()) v.push_back(0);
  return v;
}

response serve_pieces(card_os& os, uint8_t ins, const std::vector<uint8_t>& target,
                      const std::vector<uint8_t>& whole, size_t piece, bool at_names,
                      size_t start) {
  volatile_state& v = os.volatiles();
  const uint64_t now = os.command_number();
  size_t from = start;
  // Resume only when the cursor was set by the command numbered just before this one with the same
  // instruction; an empty cursor target, as SetmFSCursor leaves it, matches any target.
  if (v.cursor_command != 0 && v.cursor_command + 1 == now && v.cursor_ins == ins &&
      (v.cursor_target.empty() || v.cursor_target == target))
    from = v.cursor_offset;
  v.cursor_command = 0;
  v.cursor_target.clear();
  v.cursor_offset = 0;
  // A cursor offset beyond the data is clamped, giving an empty final piece.
  if (from > whole.size()) from = whole.size();

  size_t to = std::min(whole.size(), from + piece);
  if (at_names && to < whole.size()) {
    // End after the last zero byte inside the piece; a piece holds at least
    // one whole name.
    size_t cut = to;
    while (cut > from && whole[cut - 1] != 0) --cut;
    // No zero byte inside the piece: it is stretched to the end of the first name, past the piece
    // size if need be.
    if (cut == from) {
      cut = static_cast<size_t>(std::find(whole.begin() + static_cast<long>(from), whole.end(), 0) -
                                whole.begin()) + 1;
      cut = std::min(cut, whole.size());
    }
    to = cut;
    // The closing zero byte goes with the last name.
    if (to + 1 == whole.size()) to = whole.size();
  }
  response r;
  r.data.assign(whole.begin() + static_cast<long>(from), whole.begin() + static_cast<long>(to));
  if (to < whole.size()) {
    r.sw = more_data;
    v.cursor_command = now;
    v.cursor_ins = ins;
    v.cursor_target = target;
    v.cursor_offset = to;
  }
  return r;
}

}  // namespace fsutil
}  // namespace vtok
