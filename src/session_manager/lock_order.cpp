// The session tables' lock ranks' names.
#include "session_manager/lock_order.hpp"

namespace morvet {

// Turns a rank into fixed text that lives as long as the program, so the returned view never
// dangles; a value matching no case, such as a cast integer, gives "unknown".
std::string_view table_rank_name(TableRank rank) {
  switch (rank) {
    case TableRank::None: return "none";
    case TableRank::TierMoves: return "tier moves";
    case TableRank::EmitOrder: return "emit order";
    case TableRank::Prewarm: return "pre-warm slot";
    case TableRank::Parked: return "parked table";
    case TableRank::Background: return "background table";
    case TableRank::Live: return "live slot";
    case TableRank::Kept: return "kept rows";
  }
  return "unknown";
}

}  // namespace morvet
