// logaudit/page_texts.h
//
// The HTML and scripts of the log-file module's pages: the bodies their forms render into (one
// "@@@name@@@" per field or page value), the row templates and the browser scripts. Internal to
// the pages' sources.
#pragma once

namespace LogAudit::page_text {

// The eight headings must stay in step with the eight cells of kWatchRow and the colspan in
// kNoWatches. The hidden viewer starts empty: kWatchListScript finds it by its file-list-*
// classes, fills in title and items when a View button is clicked and empties the content again on
// close, so those class names are shared between markup and script.
inline constexpr char kWatchList[] = R"(<h1 class="main-header">Log Configuration</h1>
<p>The following log files are being monitored by Vexlo:</p>
<table class="lumbra-log-configuration-table">
<thead><tr><th>Actions</th><th>Policy</th><th>Log Type</th><th>Lines/Event</th><th>Log File or Directory</th><th>Log File Format</th><th>Matching File(s)</th><th>Log Error(s)</th></tr></thead>
<tbody>
@@@LOGS@@@
</tbody>
</table>
<p>Select this button to add a new log monitor. @@@ui_add@@@</p>
<div class="overlay file-list-viewer hidden">
<div class="file-list-title">List of <span class="file-list-subtitle"></span> <a href="#" class="file-list-close">CLOSE</a></div>
<div class="file-list-content"></div>
</div>
@@@GPODescription@@@
@@@log_count@@@
)";

// The last two cells each carry a comma-separated list in a span that kWatchListScript hides and
// sums up in the "message" span. That span must directly follow its list, because the script
// reaches it with next(). A matching-files text of "a.log,b.log" becomes a View button and "2
// matching"; a single error reads "1 error", two read "2 errors", and an empty list gives "No
// matches" or "No errors" without a button. Lists are numbered in document order, so the first row
// owns 0 and 1, the second 2 and 3.
inline constexpr char kWatchRow[] =
    "<tr><td>@@@Delete@@@ @@@Modify@@@</td><td>@@@Log_GPO@@@</td><td>@@@LogType@@@</td>"
    "<td>@@@LinesEvent@@@</td><td>@@@LogFileDirectory@@@</td><td>@@@LogFileFormat@@@</td>"
    "<td><span class=\"matching-files\">@@@MatchingFile@@@</span><span class=\"message\"></span>"
    "</td><td><span class=\"log-errors\">@@@LogErrors@@@</span><span class=\"message\"></span>"
    "</td></tr>\n";

// Stands in for the rows when there are none; its colspan covers all eight columns of kWatchList.
inline constexpr char kNoWatches[] =
    "<tr><td colspan='8'>There are no current log monitors active.</td></tr>";

// The lists arrive as the cells' text (the server escaped each item): they are split at commas
// and only ever put back as text, so a file name never becomes markup.
inline constexpr char kWatchListScript[] = R"(<script>
$(function() {
  var lists = [];
  $('span.matching-files, span.log-errors').each(function() {
    var files = $(this).hasClass('matching-files');
    var items = $.grep($.trim($(this).text()).split(','), function(item) { return item !== ''; });
    var message = $(this).next('span.message');
    var row = lists.length;
    lists.push(items);
    $(this).hide();
    if (items.length === 0) {
      message.text('No ' + (files ? 'matches' : 'errors'));
      return;
    }
    var view = $('<button type="button" class="view-files"></button>')
        .text('View').attr('data-row', row).attr('title', files ? 'Files' : 'Errors');
    var count = items.length + ' ' + (files ? 'matching' : 'error' + (items.length > 1 ? 's' : ''));
    message.empty().append(view).append(document.createTextNode(' ' + count));
  });
  $(document).on('click', 'button.view-files', function(event) {
    event.preventDefault();
    var viewer = $('.file-list-viewer');
    var content = viewer.find('.file-list-content').empty();
    viewer.find('.file-list-subtitle').text($(this).attr('title'));
    $.each(lists[parseInt($(this).attr('data-row'), 10)] || [], function(index, item) {
      content.append($('<div class="file-list-item"></div>').text(item));
    });
    viewer.removeClass('hidden');
  });
  $('.file-list-close').on('click', function(event) {
    event.preventDefault();
    var viewer = $('.file-list-viewer');
    viewer.addClass('hidden');
    viewer.find('.file-list-content').empty();
  });
});
</script>
)";

// The two JSON values become script globals that kWatchFormScript reads once the page is ready.
// They must be arrays of numbers, not of strings: the script looks up a parseInt result with
// $.inArray, which compares strictly, so 3 is found in [3] but not in ["3"]. The number_of_files
// class is also a hook for that script, which shows or hides the whole line through it.
inline constexpr char kWatchForm[] = R"(<h1 class="main-header">Log Configuration</h1>
<table class="no-head objective-configuration-table">
<thead><tr><th colspan="2">The following parameters of the Vexlo log inputs may be set:</th></tr></thead>
<tr><td><b>Select the Log Type</b></td><td>@@@str_log_type@@@ @@@custom_log_type@@@</td></tr>
<tr><td><b>Multi-Line Format</b></td><td>@@@multiline@@@ @@@multiline_input@@@</td></tr>
<tr><td><b>Send Comments</b><div class="supporting">By default, lines starting with '#' will be ignored. Enable this option if you wish to collect these lines.</div></td><td><label>@@@send_comments@@@ Yes, please include comments</label></td></tr>
<tr><td><b>Log File or Directory</b></td><td>@@@str_log_name@@@</td></tr>
<tr><td><b>Log Name Format</b><div class="supporting">A percent sign (%) is used to represent the date format YYMMDD. Wildcards are acceptable.<br>E.g. log names like ISALOG_20120213_WEB_000.w3c would be represented as ISALOG_20%WEB*.w3c.<br>If this field is not defined, the first matching entry is used.</div></td>
<td>@@@str_log_format@@@ (Only used with 'Log Directory')<br>@@@directory_files_options@@@
<div class="number_of_files add-gap-top">Number of files (1-65535) @@@number_of_files@@@</div></td></tr>
</table>
@@@log_count@@@
<p>@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@</p>
@@@GPODescription@@@
<script>
var logTypeFormat = true;
var multiLineFormatNoInput = @@@JSON_MULTI_LINE_FORMAT_NO_INPUT@@@;
var logNameFormatShowNumberOfFilesForIds = @@@JSON_LOG_NAME_FORMAT_NUM_FILES_REQUIRED@@@;
</script>
)";

// Each of the three functions runs once at load, to match the stored values, and again on change.
// Inputs that do not apply are disabled as well as hidden, since a browser leaves disabled fields
// out of a submitted form. The custom name field depends on the custom type being the last option
// of the select, whatever its value. $.inArray returns an index or -1, hence the test for >= 0:
// with [0, 2], choosing 0 gives index 0 and hides multiline_input, while 1 gives -1 and shows it.
// With no radio button checked, parseInt yields NaN, which is never found, so multiline_input is
// shown and the number of files is hidden.
inline constexpr char kWatchFormScript[] = R"(<script>
$(function() {
  var ncrLogId = '@@@ncr_log_id@@@';
  function logType() {
    var select = $('#str_log_type');
    var custom = select.find('option').last().is(':selected');
    $('#custom_log_type').toggle(custom).prop('disabled', !custom);
    var ncr = select.val() === ncrLogId;
    $('input[name="multiline"]').prop('disabled', ncr);
    $('#send_comments').prop('disabled', ncr);
  }
  function multiLine() {
    var value = parseInt($('input[name="multiline"]:checked').val(), 10);
    var none = $.inArray(value, multiLineFormatNoInput) >= 0;
    $('#multiline_input').toggle(!none).prop('disabled', none);
  }
  function numberOfFiles() {
    var value = parseInt($('input[name="directory_files_options"]:checked').val(), 10);
    var show = $.inArray(value, logNameFormatShowNumberOfFilesForIds) >= 0;
    $('.number_of_files').toggle(show);
    $('#number_of_files').prop('disabled', !show);
  }
  $('#str_log_type').on('change', logType);
  $('input[name="multiline"]').on('change', multiLine);
  $('input[name="directory_files_options"]').on('change', numberOfFiles);
  logType();
  multiLine();
  numberOfFiles();
});
</script>
)";

// Six headings, matched by the six cells of kFilterRow and the colspan in kNoFilters; a column
// added here has to be added in both.
inline constexpr char kFilterList[] = R"(<h1 class="main-header">Log Filter Configuration</h1>
<p>The following log filters are active:</p>
<table class="objectives-table">
<thead><tr><th>Action Required</th><th>Policy</th><th>Criticality</th><th>User Include/Exclude</th><th>Search Term</th><th>Order</th></tr></thead>
<tbody>
@@@FILTERS@@@
</tbody>
</table>
@@@ui_add@@@
@@@GPODescription@@@
@@@filter_count@@@
)";

// CRITICALITY occurs twice, as cell text and as the end of a class name, so filling the row must
// replace both. A value with a space would split into two classes: "a b" gives "row-a" and "b".
inline constexpr char kFilterRow[] =
    "<tr class=\"row-@@@CRITICALITY@@@\"><td>@@@Delete@@@ @@@Modify@@@</td>"
    "<td>@@@Filter_GPO@@@</td><td class=\"severity-text\">@@@CRITICALITY@@@</td>"
    "<td>@@@Include_Exclude@@@</td><td>@@@Search_Term@@@</td><td>@@@Order@@@</td></tr>\n";

// Takes the place of the filter rows when there are none.
inline constexpr char kNoFilters[] =
    "<tr><td colspan='6'>There are no current log filters active.</td></tr>";

// Criticalities stands between table rows rather than inside a cell, so its value has to bring
// complete rows of two cells; a browser would move loose content out of the table.
inline constexpr char kFilterForm[] = R"(<h1 class="main-header">Log Filter Configuration</h1>
<table class="no-head objective-configuration-table">
<thead><tr><th colspan="2">The following parameters of the VEXLO log filter may be set:</th></tr></thead>
<tr><td><b>Select the Match Type</b></td><td>@@@str_match_type@@@</td></tr>
<tr><td><b>General Search Term</b><div class="supporting">Wildcards accepted</div></td><td>@@@str_match@@@ <label>@@@dw_regex@@@ Regular expression</label></td></tr>
@@@Criticalities@@@
</table>
@@@ui_ChangeConfiguration@@@
@@@ui_reset@@@
@@@filter_count@@@
)";

// Gives the select the class of its selected option, at load and on each change. Setting the
// attribute replaces the whole class list, so a class put on the select itself does not survive.
// The empty-string fallback matters: jQuery sets nothing when handed undefined, and the previous
// option's class would stay.
inline constexpr char kFilterFormScript[] = R"(<script>
$(function() {
  function alertColour() {
    var select = $('#VexloAlertLevel');
    select.attr('class', select.find('option:selected').attr('class') || '');
  }
  $('#VexloAlertLevel').on('change', alertColour);
  alertColour();
});
</script>
)";

// Five columns, the first without a heading because kLogEventRow puts only a bell icon there.
inline constexpr char kLogEventsTable[] =
    "<h3>Log Events</h3>\n"
    "<table class=\"latest-events\">\n"
    "<thead><tr><th>&nbsp;</th><th>Date/Time</th><th>System</th><th>Type</th><th>Strings</th>"
    "</tr></thead>\n"
    "<tbody>\n@@@EVENTS@@@</tbody>\n"
    "</table>\n";

// CLASS_IS_NEW is a whole class name and may be empty, whereas CLASS_CRITICALITY only completes
// "row-", the same prefix kFilterRow uses.
inline constexpr char kLogEventRow[] =
    "<tr class=\"@@@CLASS_IS_NEW@@@ row-@@@CLASS_CRITICALITY@@@\">"
    "<td><i class=\"fa fa-bell-o\"></i></td><td>@@@WHEN@@@</td><td>@@@HOSTNAME@@@</td>"
    "<td>@@@TYPE@@@</td><td>@@@DETAILS@@@</td></tr>";

}  // namespace LogAudit::page_text
