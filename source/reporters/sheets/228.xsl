<?xml version="1.0"?>
<!-- Messages per category with their share. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<a name="excasr002"></a>
<p class="title">Распределение всех сообщений по категориям</p>
<table class="report" width="100%" cellpadding="4" cellspacing="0" border="1">
<tr class="pas_2"><th>Категория</th><th>Количество сообщений</th><th>Процент от общего числа</th></tr>
<xsl:for-each select="Root/Fields">
<tr><xsl:attribute name="class"><xsl:choose><xsl:when test="position() mod 2 = 0">even</xsl:when><xsl:otherwise>odd</xsl:otherwise></xsl:choose></xsl:attribute>
<td><xsl:choose><xsl:when test="sclrate = 9"><xsl:text>Спам</xsl:text></xsl:when><xsl:when test="sclrate = 3"><xsl:text>Нецензурные</xsl:text></xsl:when><xsl:when test="sclrate = 5"><xsl:text>Подозрительные</xsl:text></xsl:when><xsl:when test="sclrate = 1"><xsl:text>Формальные</xsl:text></xsl:when><xsl:when test="sclrate = 0"><xsl:text>Чистые</xsl:text></xsl:when><xsl:otherwise><xsl:text>error</xsl:text></xsl:otherwise></xsl:choose></td>
<td><xsl:value-of select="Amount"/></td>
<td><xsl:value-of select="Percent"/></td>
</tr>
</xsl:for-each>
</table>
</xsl:template>
</xsl:stylesheet>
