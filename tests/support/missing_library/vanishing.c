// A library that is not installed beside the program that needs it.
int brisel_test_vanishing_answer(void) { return 0; }
