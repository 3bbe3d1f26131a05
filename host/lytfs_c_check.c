/* Compiles the public header as C, so its layout assertions hold for C hosts too. */
#include "lytfs.h"

const unsigned lytfs_c_check_ops_size = (unsigned)sizeof(lytfs_ops_t);
