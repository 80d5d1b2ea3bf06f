#pragma once

namespace ferry {

// Raises the soft limit on open descriptors to the hard limit. A process that serves many
// peers (devices, viewers) needs a few descriptors each, and the usual soft default of 1,024
// would cap them far below what the system allows. Failure leaves the limit as it was.
void RaiseDescriptorLimit();

}  // namespace ferry
