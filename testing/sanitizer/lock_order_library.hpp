#pragma once
// The two locks of the lock-order probe, in a shared library of their own (liblock_order_library.so).

void take_first_then_second();
void take_second_then_first();
