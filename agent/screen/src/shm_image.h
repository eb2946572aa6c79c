#pragma once

// The former name of x11_shm_image.h, until the benchmarks include that.
#include "x11_shm_image.h"
