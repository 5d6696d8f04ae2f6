<?xml version="1.0"?>
<!-- Detected names, most frequent first. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<a name="excavr005"></a>
<p class="title">Обнаруженные вредоносные объекты</p>
<table class="report" width="100%" cellpadding="4" cellspacing="0" border="1">
<tr class="pas_2"><th>Имя вредоносного объекта</th><th>Обнаружено</th></tr>
<xsl:for-each select="Root/Fields">
<tr><xsl:attribute name="class"><xsl:choose><xsl:when test="position() mod 2 = 0">even</xsl:when><xsl:otherwise>odd</xsl:otherwise></xsl:choose></xsl:attribute>
<td><xsl:value-of select="Virusname"/></td>
<td><xsl:value-of select="Viruscount"/></td>
</tr>
</xsl:for-each>
</table>
</xsl:template>
</xsl:stylesheet>
