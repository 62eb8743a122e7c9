// The engine core's view of the camera table (kept apart so a test can provide its own).
#include "sim/sim_step.h"

float* camera_record_pose(int camera)
{
    return camera >= 0 && camera < CAMERA_COUNT ? &camera_table[camera].x : nullptr;
}
