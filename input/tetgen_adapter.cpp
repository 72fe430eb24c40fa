#include <tetgen.h>
