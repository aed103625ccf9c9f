/* A corpus program that does nothing: its run is the start-up and exit
   that every corpus program pays. */
int main(void) { return 0; }
