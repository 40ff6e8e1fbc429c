// Qt and the X libraries keep caches for the lifetime of the process, which the leak check
// would report; the GUI test program runs without it (the other programs keep it).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
