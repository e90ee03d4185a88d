// Second script of the test resource set: follows the first in the combined file.
var zulViewTestSecond = zulViewTestFirst + 1;
