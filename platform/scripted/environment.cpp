// The scripted platform reads no environment: nothing to take.
#include "platform/environment.h"

void TakeEnvironmentForCapture() {}
