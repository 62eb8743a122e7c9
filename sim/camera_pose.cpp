// The six pose floats of a camera record, for the renderers and (through its hook) the engine core.
#include "sim/sim_step.h"

float* camera_record_pose(int camera)
{
    return camera >= 0 && camera < CAMERA_COUNT ? &camera_table[camera].x : nullptr;
}
