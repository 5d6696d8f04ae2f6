<?xml version="1.0"?>
<!-- Navigation of the published anti-spam report: pages open in the report frame. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<table class="even" width="100%" cellpadding="4" cellspacing="0">
<tr><td class="nav"><a href="excasr001.htm" target="reportframe">Распределение сообщений, содержащих спам, по отправителям</a></td></tr>
<tr><td class="nav"><a href="excasr002.htm" target="reportframe">Распределение всех сообщений по категориям</a></td></tr>
<tr><td class="nav"><a href="excasr003.htm" target="reportframe">Распределение сообщений, содержащих спам, по примененным действиям</a></td></tr>
<tr><td><hr/></td></tr>
<tr><td class="nav"><a href="excasr004.htm" target="reportframe">Количество объектов, помещенных в резервное хранилище</a></td></tr>
<tr><td class="nav"><a href="excasr005.htm" target="reportframe">Количество обработанных сообщений</a></td></tr>
<tr><td class="nav"><a href="excasr006.htm" target="reportframe">Средняя скорость обработки сообщений в секунду</a></td></tr>
<tr><td class="nav"><a href="excasr007.htm" target="reportframe">Максимальная скорость обработки сообщений</a></td></tr>
<tr><td class="nav"><a href="excasr008.htm" target="reportframe">Интенсивность поступления сообщений, содержащих спам</a></td></tr>
</table>
<table class="exp_1" width="100%" cellpadding="4" cellspacing="0" border="1"><tr><td>&#160;</td></tr></table>
</xsl:template>
</xsl:stylesheet>
