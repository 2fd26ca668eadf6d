#include <app/app.h>
#include <string>
