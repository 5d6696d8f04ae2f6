<?xml version="1.0"?>
<!-- Navigation of the mailed anti-virus report: links to the page's own anchors. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
<xsl:output method="html" encoding="UTF-8" indent="no"/>
<xsl:template match="/">
<table class="even" width="100%" cellpadding="4" cellspacing="0">
<tr><td class="nav"><a href="#excavr011">Общие результаты проверки</a></td></tr>
<tr><td class="nav"><a href="#excavr005">Обнаруженные вредоносные объекты</a></td></tr>
<tr><td class="nav"><a href="#excavr006">Отправители зараженных объектов</a></td></tr>
<tr><td><hr/></td></tr>
<tr><td class="nav"><a href="#excavr007">Количество обработанных объектов</a></td></tr>
<tr><td class="nav"><a href="#excavr008">Средняя скорость обработки объектов</a></td></tr>
<tr><td class="nav"><a href="#excavr009">Максимальная скорость обработки объектов</a></td></tr>
<tr><td class="nav"><a href="#excavr010">Интенсивность поступления зараженных объектов</a></td></tr>
</table>
</xsl:template>
</xsl:stylesheet>
