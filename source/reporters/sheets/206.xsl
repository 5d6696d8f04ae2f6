<?xml version="1.0"?>
<!-- Navigation of the published anti-virus report: pages open in the report frame. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<table class="even" width="100%" cellpadding="4" cellspacing="0">
<tr><td class="nav"><a href="excavr011.htm" target="reportframe">Общие результаты проверки</a></td></tr>
<tr><td class="nav"><a href="excavr005.htm" target="reportframe">Обнаруженные вредоносные объекты</a></td></tr>
<tr><td class="nav"><a href="excavr006.htm" target="reportframe">Отправители зараженных объектов</a></td></tr>
<tr><td><hr/></td></tr>
<tr><td class="nav"><a href="excavr007.htm" target="reportframe">Количество обработанных объектов</a></td></tr>
<tr><td class="nav"><a href="excavr008.htm" target="reportframe">Средняя скорость обработки объектов</a></td></tr>
<tr><td class="nav"><a href="excavr009.htm" target="reportframe">Максимальная скорость обработки объектов</a></td></tr>
<tr><td class="nav"><a href="excavr010.htm" target="reportframe">Интенсивность поступления зараженных объектов</a></td></tr>
</table>
</xsl:template>
</xsl:stylesheet>
