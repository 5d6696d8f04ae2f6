<?xml version="1.0"?>
<!-- The anti-spam report's header. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<table width="100%" cellpadding="2" cellspacing="0">
<tr><td colspan="2" class="title"><xsl:value-of select="Root/Title"/></td></tr>
<tr><td class="pas_2" width="40%">Отчет о проверке на спам сервера за период :</td><td><xsl:text>с </xsl:text><xsl:value-of select="Root/From"/><xsl:text> по </xsl:text><xsl:value-of select="Root/To"/></td></tr>
<tr><td class="pas_2">Имя сервера:</td><td><xsl:value-of select="Root/ServerName"/></td></tr>
<tr><td class="pas_2">Дата создания:</td><td><xsl:value-of select="Root/At"/></td></tr>
<tr><td class="pas_2">Версия продукта:</td><td><xsl:value-of select="Root/ProductVer"/></td></tr>
</table>
</xsl:template>
</xsl:stylesheet>
