<?xml version="1.0"?>
<!-- Spam-category messages per sender, senders with most first. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<a name="excasr001"></a>
<p class="title">Распределение сообщений, содержащих спам, по отправителям</p>
<table class="report" width="100%" cellpadding="4" cellspacing="0" border="1">
<tr class="pas_2"><th>Адрес отправителя</th><th>Количество сообщений, содержащих спам</th><th>Количество подозрительных сообщений</th><th>Количество нецензурных сообщений</th><th>Количество формальных сообщений</th></tr>
<xsl:for-each select="Root/Fields">
<tr><xsl:attribute name="class"><xsl:choose><xsl:when test="position() mod 2 = 0">even</xsl:when><xsl:otherwise>odd</xsl:otherwise></xsl:choose></xsl:attribute>
<td><xsl:value-of select="Sender"/></td>
<td><xsl:value-of select="Spam"/></td>
<td><xsl:value-of select="Suspicious"/></td>
<td><xsl:value-of select="Obscene"/></td>
<td><xsl:value-of select="Formal"/></td>
</tr>
</xsl:for-each>
</table>
</xsl:template>
</xsl:stylesheet>
