// The version banner of the queues.
#pragma once

extern "C" void PTQ_PVersion(void);
