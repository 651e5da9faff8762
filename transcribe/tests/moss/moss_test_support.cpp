#include "moss_test_support.h"
