// Temporary stand-ins until the journal lands.
#include "native_work_intents/journal.hpp"

namespace zorla::native_work_intents {

Result<bool> recover_native_work_intents(const state::StateLayout&) { return false; }

}  // namespace zorla::native_work_intents
