// depends on zul/zulView/zulWeb/jquery
