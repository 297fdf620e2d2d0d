// A program that does nothing and exits 0. Built twice: dynamically linked, it
// stands in for a compiler (the preload library loads in it, as in a real
// compile); statically linked, for a translator that costs only its own exec,
// start and exit.
int main(void) { return 0; }
