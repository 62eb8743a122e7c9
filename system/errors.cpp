/*
 * Keeps codes in a fixed array whose valid part error_count marks.
 */
#include "system/errors.h"

namespace {
int error_code_list[ERROR_CODES_MAX];
int error_count = 0;
}

int error_code_add(int code)
{
    if (error_count < ERROR_CODES_MAX)
        error_code_list[error_count++] = code;
    return error_count;
}

int error_code_count() { return error_count; }

int error_code_at(int i) { return (i >= 0 && i < error_count) ? error_code_list[i] : 0; }

// Old entries stay in the array, but error_code_at then returns 0.
void error_codes_clear() { error_count = 0; }
