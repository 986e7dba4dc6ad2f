/* Words of a CPU mask, shared by the C++ side and the BPF programs (plain C). CPUs 0 to 1023:
 * CPU c is bit (c % 64) of word (c / 64), the layout of the kernel's affinity calls. */
#pragma once

#define TARVI_MASK_WORDS 16
