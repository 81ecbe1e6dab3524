// The running turn's answer and thought so far: the entry's texts and what the save lent of them holds.
#include "session_manager/turn_texts.hpp"

#include "core/text_util.hpp"
#include "session_manager/lent_save.hpp"

namespace morvet {

namespace {
// The lent save that holds the running turn's texts: none when the one lent holds texts let go.
const LentSave* lent_of_turn(const SessionEntry& e) {
  return e.turn.lent && !e.turn.lent->texts_let_go ? e.turn.lent.get() : nullptr;
}
}  // namespace

bool turn_text_blank(const SessionEntry& e) {
  if (!trim_unicode(e.turn.text).empty()) return false;
  const LentSave* lent = lent_of_turn(e);
  return !lent || trim_unicode(lent->row.content).empty();
}

std::string turn_text_so_far(const SessionEntry& e) {
  const LentSave* lent = lent_of_turn(e);
  return lent ? lent->row.content + e.turn.text : e.turn.text;
}

std::string turn_thinking_so_far(const SessionEntry& e) {
  const LentSave* lent = lent_of_turn(e);
  if (!lent || !lent->row.thought) return e.turn.thinking;
  return *lent->row.thought + e.turn.thinking;
}

bool turn_thinking_empty(const SessionEntry& e) {
  if (!e.turn.thinking.empty()) return false;
  const LentSave* lent = lent_of_turn(e);
  return !lent || !lent->row.thought || lent->row.thought->empty();
}

}  // namespace morvet
