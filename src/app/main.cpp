#include "app/startup.h"

int main(int argc, char** argv) { return zorvan::run_application(argc, argv); }
