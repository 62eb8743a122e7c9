#include "shell/pictures.h"

int loading_picture_shown = -1;
bool loading_pictures_on = false;

int loading_picture(int index)
{
    if (index == loading_picture_shown || !loading_pictures_on)
        return 0;
    loading_picture_shown = index;
    // The fade onto the screen arrives with the video output.
    return 0;
}
