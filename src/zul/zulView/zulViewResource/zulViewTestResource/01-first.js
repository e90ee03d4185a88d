// First script of the test resource set.
var zulViewTestFirst = 1;
