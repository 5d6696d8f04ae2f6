<?xml version="1.0"?>
<!-- Spam-category messages per action. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<a name="excasr003"></a>
<p class="title">Распределение сообщений, содержащих спам, по примененным действиям</p>
<table class="report" width="100%" cellpadding="4" cellspacing="0" border="1">
<tr class="pas_2"><th>Действие</th><th>Кол-во сообщений</th></tr>
<xsl:for-each select="Root/Fields">
<tr><xsl:attribute name="class"><xsl:choose><xsl:when test="position() mod 2 = 0">even</xsl:when><xsl:otherwise>odd</xsl:otherwise></xsl:choose></xsl:attribute>
<td><xsl:choose><xsl:when test="AppliedAction = 2"><xsl:text>Удалено</xsl:text></xsl:when><xsl:when test="AppliedAction = 1"><xsl:text>Отклонено</xsl:text></xsl:when><xsl:when test="AppliedAction = 0"><xsl:text>Пропущено</xsl:text></xsl:when><xsl:when test="AppliedAction = 3"><xsl:text>Помещено в папку "Нежелательная почта"</xsl:text></xsl:when><xsl:otherwise><xsl:text>error</xsl:text></xsl:otherwise></xsl:choose></td>
<td><xsl:value-of select="Amount"/></td>
</tr>
</xsl:for-each>
</table>
</xsl:template>
</xsl:stylesheet>
