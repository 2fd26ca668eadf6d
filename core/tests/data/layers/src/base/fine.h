#include "base/angled.h"
#include <nlohmann/json.hpp>
