#pragma once

namespace ferry::feedferry {

// Raises the soft limit on open descriptors to the hard limit, so that the number of
// viewers is not capped by the usual default of 1,024. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace ferry::feedferry
