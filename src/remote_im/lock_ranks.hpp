// The remote IM folder's locks' places in the lock order, in their band (core/lock_order.hpp).
#pragma once
#include "core/lock_order.hpp"

namespace morvet {

// The remote IM band, first taken first, written here once. The bridge's lock first: a start or a stop
// holds it throughout, and reaches every table below. The engine's tables after it, each taken alone by
// its own operations, so their order among themselves is never walked; a turn's limit watch, whose
// expiry stops the turn under it, and the turn's control lock (remote_im/headless_turn.hpp) after them,
// the control the only one taken inside them (under the engine turns'). The
// taken messages' note (remote_im/taken_notes.hpp) last: a message's ticket is answered or dropped under
// any of the locks above, and the note takes nothing ranked inside its own two, its list of settled notes
// first (held across that list's append) and its entries inside it.
inline constexpr LockRank kBridgeLockRank{LockBand::RemoteIm, 1, "bridge"};
inline constexpr LockRank kEngineInstancesRank{LockBand::RemoteIm, 2, "engine instances"};
inline constexpr LockRank kPendingPicksRank{LockBand::RemoteIm, 3, "pending picks"};
inline constexpr LockRank kEngineRateGateRank{LockBand::RemoteIm, 4, "engine rate gate"};
inline constexpr LockRank kEngineTurnsRank{LockBand::RemoteIm, 5, "engine turns"};
inline constexpr LockRank kTurnLimitRank{LockBand::RemoteIm, 6, "turn limit"};
inline constexpr LockRank kTurnControlRank{LockBand::RemoteIm, 7, "turn control"};
inline constexpr LockRank kSettledNotesRank{LockBand::RemoteIm, 8, "settled notes list"};
inline constexpr LockRank kTakenNotesRank{LockBand::RemoteIm, 9, "taken notes"};

}  // namespace morvet
