#include "tools/../run/run.h"
