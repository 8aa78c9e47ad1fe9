// The proxy library's global start and end: the configuration, execution and resolver parts together.
#pragma once

// Brings up configuration, then execution, then the resolver; a part that fails is warned about and the rest still
// start. True.
bool quillet_global_init();
// Ends the resolver, execution and configuration parts in this order; true.
bool quillet_global_uninit();
