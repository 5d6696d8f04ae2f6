<?xml version="1.0"?>
<!-- Objects per verdict. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<a name="excavr011"></a>
<p class="title">Общие результаты проверки</p>
<table class="report" width="100%" cellpadding="4" cellspacing="0" border="1">
<tr class="pas_2"><th>Статус объекта</th><th>Количество объектов</th></tr>
<xsl:for-each select="Root/Fields">
<tr><xsl:attribute name="class"><xsl:choose><xsl:when test="position() mod 2 = 0">even</xsl:when><xsl:otherwise>odd</xsl:otherwise></xsl:choose></xsl:attribute>
<td><xsl:choose><xsl:when test="Verdict = 1"><xsl:text>незараженные</xsl:text></xsl:when><xsl:when test="Verdict = 2"><xsl:text>вылеченные</xsl:text></xsl:when><xsl:when test="Verdict = 3"><xsl:text>невылеченные</xsl:text></xsl:when><xsl:when test="Verdict = 4"><xsl:text>подозрительные</xsl:text></xsl:when><xsl:when test="Verdict = 5"><xsl:text>поврежденные</xsl:text></xsl:when><xsl:when test="Verdict = 6"><xsl:text>измененные  в результате проверки</xsl:text></xsl:when><xsl:when test="Verdict = 7"><xsl:text>обработанные с ошибкой</xsl:text></xsl:when><xsl:when test="Verdict = 8"><xsl:text>необработанные</xsl:text></xsl:when><xsl:when test="Verdict = 9"><xsl:text>непроверенные (превышение времени проверки)</xsl:text></xsl:when><xsl:otherwise><xsl:text>error</xsl:text></xsl:otherwise></xsl:choose></td>
<td><xsl:value-of select="VerdictCount"/></td>
</tr>
</xsl:for-each>
</table>
</xsl:template>
</xsl:stylesheet>
