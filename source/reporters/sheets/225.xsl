<?xml version="1.0"?>
<!-- The anti-spam report's frame set. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<html>
<head><title><xsl:value-of select="Root/Title"/></title></head>
<frameset rows="125,*" frameborder="0" border="0" framespacing="0">
<frame src="excasrtop.htm" name="topframe" scrolling="no" noresize="noresize" frameborder="0"/>
<frameset cols="250,*" frameborder="0" border="0" framespacing="0">
<frame src="excasrleft.htm" name="leftframe" frameborder="0"/>
<frame src="excasr001.htm" name="reportframe" scrolling="auto" frameborder="0"/>
</frameset>
</frameset>
</html>
</xsl:template>
</xsl:stylesheet>
