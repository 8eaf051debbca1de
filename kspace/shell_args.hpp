// The old name of kspace/shell_args_py.hpp, for fourpoint/tetrad/tetrad.cpp
// until it includes that header; then this file goes.
#pragma once

#include "kspace/shell_args_py.hpp"
