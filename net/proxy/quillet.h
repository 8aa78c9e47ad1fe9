// The proxy library's global start and end: the configuration, execution and resolver parts together.
#pragma once

// Starts the configuration, execution and resolver parts in this order; a part that fails to start is logged as a
// warning and the next one is still started. True.
bool quillet_global_init();
// Ends the resolver, execution and configuration parts in this order; true.
bool quillet_global_uninit();
